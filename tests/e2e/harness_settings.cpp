// The installation's settings for a test: created on first use inside the
// test's private /etc/varnel, as any program of the workstation would.
#include "vn_settings.h"

bool install_settings();
const char *settings_path();

bool install_settings()
{
    const vn_settings *settings = nullptr;
    return vn_settings_get_(&settings) == 0;
}

const char *settings_path()
{
    return VN_SETTINGS_PATH;
}
