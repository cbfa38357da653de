// vn_console: the examiner's management console.
#include "vn-exa-ui2.h"

int main(int argc, char **argv)
{
    wxApp::SetInstance(new examinerApp);
    return wxEntry(argc, argv);
}
