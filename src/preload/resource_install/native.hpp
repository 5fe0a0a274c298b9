#pragma once
// Resource installs the shell makes itself (the host setup's Core media resources), through the
// same transactions the page uses: begin, fill the candidate, commit; on a failure after begin,
// abort, answering the first failure.
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vessa::preload::resource_install::transaction {

Status install_native_file_resource_impl(const std::string& project_id,
                                         const std::string& resource_sub_path,
                                         const std::filesystem::path& source,
                                         const std::string& destination_file_name);
Status install_native_archive_resource_impl(const std::string& project_id,
                                            const std::string& resource_sub_path,
                                            const std::filesystem::path& archive,
                                            const std::vector<std::string>& expected_files);

}  // namespace vessa::preload::resource_install::transaction
