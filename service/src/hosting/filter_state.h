// Whether the logon screen hides the standard password tile as the configuration expects.
// An installation or removal switches the credential filter off before it changes anything
// and on again last; one killed in between leaves two-factor sign-in on with the filter off,
// and the service says so when it starts.
#pragma once

namespace kiv {

// Two-factor sign-in is on (the configuration with the machine policy over it) while the
// filter's key is missing.
bool filter_off_while_enabled();

// Logs and reports it when it is so; called once as the service starts.
void report_filter_state();

}  // namespace kiv
