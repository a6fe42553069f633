// An account signed up through a real program's window: the code mailed by
// the account double, verified and spent by the registration. The
// registration's result ({"account_id", "vault_id", "secret_key", "kit"}),
// or the failed call's answer.
#pragma once

#include <string>

#include "account_service_double.hpp"
#include "webdriver.hpp"

namespace e2e {

inline json sign_up(Session& device, testing_doubles::AccountServiceDouble& service,
                    const std::string& email, const std::string& master,
                    const std::string& device_name) {
  const auto requested = device.invoke("account_request_code", {{"email", email}});
  if (!requested.contains("ok")) return requested;
  const auto code = service.code_for(email);
  if (!code) return {{"error", "no code was mailed"}};
  const auto verified = device.invoke("account_verify_code", {{"email", email}, {"code", *code}});
  if (!verified.contains("ok")) return verified;
  const auto registered = device.invoke(
      "account_register", {{"email", email}, {"master", master}, {"deviceName", device_name}});
  return registered.contains("ok") ? registered["ok"] : registered;
}

}  // namespace e2e
