# The one version of every program, banner and package; the fuzz project
# includes it too, as its targets compile the programs' headers.
set(VARNEL_VERSION 8.0.0.57)
add_compile_definitions(VN_VERSION_TEXT="${VARNEL_VERSION}")
