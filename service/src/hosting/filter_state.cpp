/*
 * Detects and reports the state where two-factor sign-in is enabled but the credential filter's
 * registry key cannot be opened.
 */
#include "filter_state.h"

#include <windows.h>

#include "json.h"
#include "kiv/config_read.h"
#include "kiv/event_log.h"
#include "kiv/machine_policy.h"
#include "kiv/product.h"
#include "kiv/win_handle.h"
#include "log.h"

namespace kiv {

bool filter_off_while_enabled() {
    LoadedConfig loaded = load_config();
    if (loaded.state != ConfigState::ok) return false;
    Json document = loaded.config;
    // Machine policy is applied to a copy of the configuration first, so "enabled" is judged by
    // the effective setting. An unusable configuration has already returned false, so it raises no
    // report.
    apply_machine_policy(document, read_machine_policy());
    const Json* global = document.find("global");
    if (!global || !json_bool(*global, "enabled", false)) return false;
    UniqueRegKey key;
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kFilterKey, 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS;
}

void report_filter_state() {
    if (!filter_off_while_enabled()) return;
    log_line("AuthService",
             "two-factor sign-in is on but the credential filter is off: the standard password tile is offered; an "
             "installation, upgrade or removal was interrupted, run it again");
    report_event(KIV_EVENT_FILTER_OFF, {});
}

}  // namespace kiv
