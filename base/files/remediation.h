// The remediation marker: an empty file "Tidefetch/TfRemediateReq" below the
// product's base directory whose presence asks the content-update manager
// for an update that repairs the definitions. The scanning daemon creates it;
// the update manager tests for it and removes it.
#pragma once

#include <string>

inline constexpr char kTfRemediateReqName[] = "TfRemediateReq";

// base + "/" (unless base ends in one) + "Tidefetch/TfRemediateReq"; empty
// for an empty base.
std::string BuildTfRemediateRequestPath(const std::string& baseDir);
// False for an empty path; otherwise whether the file's status can be read.
bool TfRemediateRequestExists(const std::string& path);
// 0 when removed or absent (and for an empty path), else the errno.
int RemoveTfRemediateRequest(const std::string& path);
// Creates the marker exclusively, mode 0644: 0, EEXIST when it is there
// already, ENOENT for an empty path, else the errno.
int CreateTfRemediateRequest(const std::string& path);
