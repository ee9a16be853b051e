// KivRdpAdmin.exe: the administrator window.
#include <windows.h>

#include "admin_window.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR command_line, int show_command) {
    return kiv::admin::admin_main(instance, command_line, show_command);
}
