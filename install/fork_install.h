// The fork install: dependents marked for it are installed by a second, hidden instance of the
// installer that the host instance starts once all its own downloads are in; the host
// information file that instance hands to the companion product's installer; and the start of
// the installed companion product.
#pragma once
#include <string>

namespace orb {

class OrbMgr;
struct ProductConfig;

// The fork instance's command line: the program in double quotes, then
// " OnlyForkInstallDependent=1 HostLang=<lang> HostVersion=<version> HostHwnd=<id, decimal>".
// A value holding a blank, a tab or a double quote is quoted by the command-line rules, so that
// the fork instance's splitting gives it back whole ("Bahasa Indonesia" stays one value).
std::string BuildForkCommandLine(const std::string& program, const std::string& select_lang,
                                 const std::string& host_version, unsigned main_hwnd);

// In a host instance with fork dependents whose user agreed to the extra install, starts the
// program open at program_fd (never a path) with the fork command line, hidden and without
// waiting; true when it was asked to start (a failed start is only logged).
bool ForkInstallDependents(OrbMgr& mgr, int program_fd);

// The host version handed to the fork instance: the PackageVersion of the first product task.
std::string HostVersionOf(const OrbMgr& mgr);

// The host information line: {"product_id":"…","prodcutver":"…","orbversion":"…","selectlang":"…"}.
std::string HostInfoText(const std::string& product_id, const std::string& host_version,
                         const std::string& own_version, const std::string& select_lang);

// The dependent list holds the companion product (10819) with ForkInstall "1".
bool HasCompanionForkDependent(const ProductConfig& product);

}  // namespace orb
