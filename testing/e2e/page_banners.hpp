// Records every text the page's banner shows, in window.e2eBanners, as it
// appears: a plain notice hides after 3.2 s, sooner than a loaded machine
// may poll for it. A test may consume window.e2eBanners as it waits;
// window.e2eBannersSeen keeps them all.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "webdriver.hpp"

namespace e2e {

inline void record_banners(Session& session) {
  session.run(R"JS(
    window.e2eBanners = [];
    window.e2eBannersSeen = [];
    const m = document.getElementById('message');
    new MutationObserver(() => {
      if (m.hidden) return;
      window.e2eBanners.push(m.textContent);
      window.e2eBannersSeen.push(m.textContent);
    })
        .observe(m, { childList: true, characterData: true, subtree: true, attributes: true });
    return true;
  )JS");
}

// Every banner recorded so far reads as a sentence: it ends with a full
// stop and is no bare code.
inline void expect_banners_are_sentences(Session& session, const std::string& where) {
  const auto seen = session.run("return window.e2eBannersSeen;");
  ASSERT_TRUE(seen.is_array()) << where << ": no banners were recorded";
  for (const auto& banner : seen) {
    const std::string text = banner.is_string() ? banner.get<std::string>() : banner.dump();
    EXPECT_TRUE(text.ends_with("。") || text.ends_with("？") || text.ends_with("！"))
        << where << ": " << text;
    EXPECT_EQ(text.find('_'), std::string::npos) << where << ": " << text;
  }
}

}  // namespace e2e
