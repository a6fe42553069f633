// Records every text the page's banner shows, in window.e2eBanners, as it
// appears: a plain notice hides after 3.2 s, sooner than a loaded machine
// may poll for it.
#pragma once

#include "webdriver.hpp"

namespace e2e {

inline void record_banners(Session& session) {
  session.run(R"JS(
    window.e2eBanners = [];
    const m = document.getElementById('message');
    new MutationObserver(() => { if (!m.hidden) window.e2eBanners.push(m.textContent); })
        .observe(m, { childList: true, characterData: true, subtree: true, attributes: true });
    return true;
  )JS");
}

}  // namespace e2e
