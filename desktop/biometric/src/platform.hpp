// The real seams: fprintd on the system bus and the Secret Service.
#pragma once

#include "biometric/touch.hpp"

namespace biometric::detail {

class FprintdUserCheck final : public UserCheck {
 public:
  Outcome<Enrolment> enrolment() override;
  Outcome<void> verify(Prompt& prompt, std::string_view reason,
                       std::string_view cancel_title) override;
};

class SecretServiceKeyStore final : public DeviceKeyStore {
 public:
  Outcome<void> reachable() override;
  Outcome<std::optional<core::SecretBytes>> load() override;
  Outcome<void> store(std::span<const unsigned char> key) override;
};

}  // namespace biometric::detail
