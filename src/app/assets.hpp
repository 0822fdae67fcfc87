// Files from assets/, compiled into the program at build time (see
// assets/embed.cmake). The views point at static storage: valid for the
// whole run, readable from any thread.
#pragma once

#include <string_view>

namespace vantorel::assets {

std::string_view LandingPageTemplate();  // assets/landing_page.html.tmpl
std::string_view LandingPageStyle();     // assets/landing_page.css
std::string_view Favicon();              // assets/favicon.ico

}  // namespace vantorel::assets
