#pragma once

namespace kiv {

class Json;

int run_self_test();
int run_admin_config_self_test();
int run_pipe_self_test();

// One request/response exchange with the service pipe, as the other deliverables make it.
bool pipe_exchange_for_test(const Json& request, Json& response);

}  // namespace kiv
