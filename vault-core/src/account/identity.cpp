// The SRP identity made from an e-mail address. The account service's test
// double calls the same function, so both sides agree byte for byte.
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "vault_core/account.hpp"

namespace account {

std::string srp_identity(std::string_view email) {
  // Ill-formed UTF-8 becomes U+FFFD, as ICU converts it; page and service
  // texts arrive as valid UTF-8 already.
  const icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(email.data(), static_cast<int32_t>(email.size())));
  int32_t start = 0;
  int32_t end = text.length();
  while (start < end) {
    const UChar32 c = text.char32At(start);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    start += U16_LENGTH(c);
  }
  while (end > start) {
    const UChar32 c = text.char32At(end - 1);
    if (!u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end -= U16_LENGTH(c);
  }
  icu::UnicodeString trimmed(text, start, end - start);
  // Full (not simple) lower-case mapping, independent of the user's locale.
  trimmed.toLower(icu::Locale::getRoot());
  std::string out;
  trimmed.toUTF8String(out);
  return out;
}

}  // namespace account
