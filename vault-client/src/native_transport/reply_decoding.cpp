// The host's reading of the desktop program's reply: strict, then held
// against the query it answers.
#include <string_view>

#include "vault_client/link_reply.hpp"
#include "vault_client/link_stdio.hpp"

namespace native_transport::stdio {

std::expected<Reply, std::string> decode_reply(std::span<const unsigned char> body,
                                               const Query& query) {
  if (body.empty() || body.size() > reply_limit) return std::unexpected(std::string(format_text));
  // The reader's own account of a fault is not passed on.
  auto reply =
      read_reply(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!reply) return std::unexpected(std::string(format_text));
  if (auto fits = reply->check(query); !fits) return std::unexpected(std::move(fits.error()));
  return std::move(*reply);
}

}  // namespace native_transport::stdio
