// Layout documents from any bytes: never a crash; a document that reads writes back to a value
// that reads to the same document; repair is done in one pass; every tab lays out inside its area.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json/parse.h"
#include "wexel/geometry.h"
#include "wexel/spaces.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace wexel = olva::wexel;
  auto value = olva::base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;
  auto document = wexel::document_from_json(*value);
  if (!document) return 0;
  olva::base::json::Value written = wexel::document_to_json(*document);
  auto again = wexel::document_from_json(written);
  if (!again || wexel::document_to_json(*again) != written) std::abort();

  wexel::normalize_layout_document(*document);
  if (wexel::normalize_layout_document(*document)) std::abort();
  for (const auto& space : document->spaces)
    for (const auto& tab : space.tabs)
      for (std::uint16_t n : {0, 1, 3, 80}) {
        wexel::TabGeometry g = wexel::tab_geometry(tab, n, std::uint16_t(n / 2 + 1));
        for (const auto& p : g.panes)
          if (n > 0 && (p.rect.x + p.rect.w > n || p.rect.y + p.rect.h > n / 2 + 1)) std::abort();
        wexel::Layout layout = wexel::layout_from_geometry(g);
        for (const auto& r : layout.panes)
          if (!(r.x >= 0 && r.w >= 0 && r.x + r.w <= 1.0000001 && r.y + r.h <= 1.0000001)) std::abort();
      }
  // Orphan removal ends with no pane that shows a terminal.
  wexel::remove_orphaned_panes(*document, {});
  for (const auto* pane : wexel::layout_panes(*document))
    if (std::holds_alternative<wexel::shows::Running>(pane->shows)) std::abort();
  return 0;
}
