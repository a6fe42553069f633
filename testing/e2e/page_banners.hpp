// Records every text the page's banner shows, in window.e2eBanners, as it
// appears: a plain notice hides after 3.2 s, sooner than a loaded machine
// may poll for it. window.e2eBannerLog keeps them all, for a test that takes
// entries off the first as it waits for them.
#pragma once

#include "webdriver.hpp"

namespace e2e {

inline void record_banners(Session& session) {
  session.run(R"JS(
    window.e2eBanners = [];
    window.e2eBannerLog = [];
    const m = document.getElementById('message');
    new MutationObserver(() => {
      if (m.hidden) return;
      window.e2eBanners.push(m.textContent);
      window.e2eBannerLog.push(m.textContent);
    }).observe(m, { childList: true, characterData: true, subtree: true, attributes: true });
    return true;
  )JS");
}

}  // namespace e2e
