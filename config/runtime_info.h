// The runtime part of the product record: what the vendor's service answered about the product's
// current package, links and prerequisites. Every field is named after its element in the answer
// and stays empty until the answer is read (config/server_xml.h).
#pragma once
#include <array>
#include <string>
#include <utility>

namespace orb {

struct RuntimeInfo {
    std::string name;
    std::string version;
    std::string process_name;
    std::string install_url;
    std::string download_url;
    std::string download_url_with_framework;
    std::string download_url_net;
    std::string download_url_net_with_framework;
    std::string download_url_x64;
    std::string banner_url;  // stored with the cache-busting "_t=" parameter
    std::string oiap_url;
    std::string md5;
    std::string history_md5_32;
    std::string md5_64;
    std::string history_md5_64;
    std::string filesize;
    std::string netfx_minver;
    std::string netfxlite_url;
    std::string languages;
    std::string Url_Jump;
    std::string install_error_url;
    std::string custom_install_path;
    std::string is_allow_install_admin_path;
    std::string user_agreement_url;
    std::string privacy_agreement_url;
    std::string not_support_win32;
};

// Element name and field of every RuntimeInfo member, in declaration order.
using RuntimeField = std::pair<const char*, std::string RuntimeInfo::*>;
inline const std::array<RuntimeField, 26>& RuntimeFields() {
    static const std::array<RuntimeField, 26> fields = {{
        {"name", &RuntimeInfo::name},
        {"version", &RuntimeInfo::version},
        {"process_name", &RuntimeInfo::process_name},
        {"install_url", &RuntimeInfo::install_url},
        {"download_url", &RuntimeInfo::download_url},
        {"download_url_with_framework", &RuntimeInfo::download_url_with_framework},
        {"download_url_net", &RuntimeInfo::download_url_net},
        {"download_url_net_with_framework", &RuntimeInfo::download_url_net_with_framework},
        {"download_url_x64", &RuntimeInfo::download_url_x64},
        {"banner_url", &RuntimeInfo::banner_url},
        {"oiap_url", &RuntimeInfo::oiap_url},
        {"md5", &RuntimeInfo::md5},
        {"history_md5_32", &RuntimeInfo::history_md5_32},
        {"md5_64", &RuntimeInfo::md5_64},
        {"history_md5_64", &RuntimeInfo::history_md5_64},
        {"filesize", &RuntimeInfo::filesize},
        {"netfx_minver", &RuntimeInfo::netfx_minver},
        {"netfxlite_url", &RuntimeInfo::netfxlite_url},
        {"languages", &RuntimeInfo::languages},
        {"Url_Jump", &RuntimeInfo::Url_Jump},
        {"install_error_url", &RuntimeInfo::install_error_url},
        {"custom_install_path", &RuntimeInfo::custom_install_path},
        {"is_allow_install_admin_path", &RuntimeInfo::is_allow_install_admin_path},
        {"user_agreement_url", &RuntimeInfo::user_agreement_url},
        {"privacy_agreement_url", &RuntimeInfo::privacy_agreement_url},
        {"not_support_win32", &RuntimeInfo::not_support_win32},
    }};
    return fields;
}

}  // namespace orb
