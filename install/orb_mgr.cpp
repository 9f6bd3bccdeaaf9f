#include "install/orb_mgr.h"

#include "app/sys_folders.h"
#include "config/local_xml.h"

namespace orb {

OrbMgr& OrbMgr::Instance() {
    static OrbMgr instance;
    return instance;
}

OrbMgr::OrbMgr() { InitDefaults(); }

void OrbMgr::InitDefaults() {
    startup_ = StartupState();
    product_ = ProductConfig();
    run_ = RunConfig();
    // Before loading, the install folder is the native program files folder.
    auto folders = GetProgramFilesFolders();
    product_.DefaultInstallFolder = folders.second.empty() ? folders.first : folders.second;
}

bool OrbMgr::LoadLocalXml() { return orb::LoadLocalXml(product_); }

void OrbMgr::ReadRunConfig() { orb::ReadRunConfig(run_, product_.RunConfigPath); }

bool OrbMgr::WriteRunConfig() { return orb::WriteRunConfig(run_, product_.RunConfigPath, startup_.ForkMode); }

void OrbMgr::ResetForTest() { InitDefaults(); }

}  // namespace orb
