// The extension's controller: it hosts the window over the one model,
// installs the callbacks that complete or cancel the system's request, and
// for every request resets the model, works out the origin the request
// speaks for and starts the model's load. It never talks to the desktop
// program itself.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "autofill/autofill_model.hpp"
#include "autofill/system_context.hpp"

namespace autofill {

// One service identifier as the controller reads it.
struct ServiceID {
  std::string raw;
  bool isURL = false;
};

// The first identifier that names an https site, as an origin
// ("https://host[:port]", host lower-cased, port 443 left out).
std::optional<std::string> serviceOrigin(const std::vector<ServiceID>& ids);

class CredentialProviderViewController {
 public:
  // Builds the window over the model when the view loads (none in tests
  // that need no display).
  using Host = std::function<void(AutoFillModel&)>;

  CredentialProviderViewController(SystemContext& context, GMainContext* main_context,
                                   std::shared_ptr<AutoFillLink> link,
                                   std::shared_ptr<Sleeper> sleeper, Host host = {});
  CredentialProviderViewController(const CredentialProviderViewController&) = delete;
  CredentialProviderViewController& operator=(const CredentialProviderViewController&) = delete;
  ~CredentialProviderViewController();

  AutoFillModel& model() noexcept { return model_; }

  void viewDidDisappear();
  void prepareCredentialList(const std::vector<ServiceIdentifier>& ids);
  void prepareCredentialList(const std::vector<ServiceIdentifier>& ids,
                             const PasskeyRequestParameters& parameters);
  void prepareOneTimeCodeCredentialList(const std::vector<ServiceIdentifier>& ids);
  void prepareInterfaceToProvideCredential(const CredentialRequest& request);
  void prepareInterfaceForPasskeyRegistration(const CredentialRequest& request);
  void provideCredentialWithoutUserInteraction(const CredentialRequest& request);

 private:
  void loadViewIfNeeded();
  void viewDidLoad();
  void password_flow(const std::vector<ServiceIdentifier>& ids);
  void code_flow(const std::vector<ServiceIdentifier>& ids);
  void assertion(const std::string& rp_id, Bytes client_data_hash, std::vector<Bytes> allow,
                 std::optional<std::string> origin);
  // Starts the model's load on the main context, without waiting for it.
  void start_load();

  SystemContext& context_;
  GMainContext* main_context_;
  AutoFillModel model_;
  Host host_;
  bool view_loaded_ = false;
  std::shared_ptr<CredentialProviderViewController*> anchor_;
};

}  // namespace autofill
