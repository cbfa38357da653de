// vn_win: deployment to Windows hosts. This installation has no agent for
// Windows, so every command is refused with a message and a non-zero exit
// status; the console then shows the host as failed instead of deployed.
#include <cstdio>

int main(int, char **)
{
    fputs("Windows hosts are not supported by this installation.\n", stderr);
    return 1;
}
