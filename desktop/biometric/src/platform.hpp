// The real seams: fprintd on the system bus and the Secret Service.
#pragma once

#include <libsecret/secret.h>

#include "biometric/touch.hpp"

namespace biometric::detail {

class FprintdUserCheck final : public UserCheck {
 public:
  Outcome<Enrolment> enrolment() override;
  Outcome<void> verify(Prompt& prompt, std::string_view reason,
                       std::string_view cancel_title) override;
};

// The device key's item: one per user id, in the default collection.
const SecretSchema* device_key_schema();

class SecretServiceKeyStore final : public DeviceKeyStore {
 public:
  Outcome<void> reachable() override;
  Outcome<std::optional<core::SecretBytes>> load() override;
  Outcome<void> store(std::span<const unsigned char> key) override;
};

}  // namespace biometric::detail
