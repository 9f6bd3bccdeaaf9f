// The installer command lines: for every task, the text its package gets (run silently, in the
// user's language, its own log file, where to install, which product, which window to report
// to), the folder it installs into and the program to start afterwards.
#pragma once
#include <functional>
#include <string>
#include <vector>

#include "install/download_task.h"

namespace orb {

class TrackReport;

struct InstallParaInputs {
    std::string language_code;  // "ENG", ...
    std::string install_path;   // the chosen install folder, ending with "/"
    std::string brand;          // ProductBrand
    std::string product_name;   // ProductName
    unsigned main_hwnd = 0;     // this instance's window id, written "%X"
    bool fork_mode = false;
    std::string log_folder;     // the user's temporary folder, ending with "/"
};

// Fills InstallDir, InstallParams and ExePath of every task, in table order. The product task's
// log path becomes the track report's installer log path; a non-empty InstallArg the field
// "token". host_info is called for the companion task of a fork instance and answers the path
// of the host information file it wrote.
void FillInstallParams(std::vector<DownloadTask>& tasks, const InstallParaInputs& inputs, TrackReport& track,
                       const std::function<std::string()>& host_info);

}  // namespace orb
