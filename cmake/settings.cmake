# Every build setting of the product, typed once. Derived values are computed here
# and all of them reach the code through one generated header (velmo/build_config.h).

set(VELMO_PANEL_HOST "panel.velmo.io" CACHE STRING "Host of the panel site")
set(VELMO_SECOND_HOST "web.velmo.io" CACHE STRING "Second https host of the maker whose pages may call commands")
set(VELMO_MAKER_DOMAIN "velmo.io" CACHE STRING "Registered domain of the maker")
set(VELMO_PANEL_PATH "/app/sentrix" CACHE STRING "Path of the panel inside the panel site")
set(VELMO_PANEL_QUERY "standalone=1&sv=1.0.0.13" CACHE STRING "Query of the built-in panel address")
set(VELMO_TITLE_EN "Continuous Sentrix" CACHE STRING "English window title")
set(VELMO_TITLE_FA "سنتریکس پیوسته" CACHE STRING "Persian window title")
set(VELMO_DEFAULT_WINDOW_TITLE "ولمو" CACHE STRING "Title of a page-opened window without a title")
set(VELMO_SIGNIN_USER_AGENT "VelmoDesktop-Signin/0.1.0" CACHE STRING "User agent of the sign-in API client")
set(VELMO_PRODUCT_NAME "Velmo-sentrix" CACHE STRING "Product name")
set(VELMO_VERSION "1.0.0" CACHE STRING "Product version")
set(VELMO_IDENTIFIER "io.velmo.desktop.sentrix" CACHE STRING "Application identifier")

# Derived values.
set(VELMO_PANEL_ORIGIN "https://${VELMO_PANEL_HOST}")
set(VELMO_SECOND_ORIGIN "https://${VELMO_SECOND_HOST}")
set(VELMO_BUILTIN_PANEL_ADDRESS "${VELMO_PANEL_ORIGIN}${VELMO_PANEL_PATH}?${VELMO_PANEL_QUERY}")
string(REPLACE "." ";" _velmo_labels "${VELMO_MAKER_DOMAIN}")
list(REVERSE _velmo_labels)
list(JOIN _velmo_labels "." _velmo_reversed)
set(VELMO_SIGNIN_STORE_SERVICE "${_velmo_reversed}.desktop.signin")

configure_file(${PROJECT_SOURCE_DIR}/config/build_config.h.in
               ${PROJECT_BINARY_DIR}/generated/velmo/build_config.h @ONLY)
add_library(velmo_config INTERFACE)
target_include_directories(velmo_config INTERFACE ${PROJECT_BINARY_DIR}/generated)
