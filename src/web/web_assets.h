// The web app's pages, style sheet and scripts, built into the program from
// src/web/app, so the server needs no file of its own at run time.
#pragma once

#include <span>
#include <string_view>

namespace zum {

struct WebAsset {
  std::string_view path;  // "/index.html", "/app.js", ...
  std::string_view type;  // its Content-Type
  std::string_view body;
};

std::span<const WebAsset> webAssets();

}  // namespace zum
