#include "sync/quenlo_upload.h"

#include "common/config.h"
#include "common/errors.h"

namespace quenlo::upload {

std::string normalize_sync_app_base_url(const std::string& raw_value) {
  (void)raw_value;
  return QUENLO_APP_URL;
}

std::string get_sync_app_base_url() { return QUENLO_APP_URL; }

std::string get_workspace_connections_url() { return get_sync_app_base_url(); }

nlohmann::json upload_csv_to_quenlo(browser::WebDriver& driver, const std::string& csv_path,
                                    const std::string& app_name) {
  (void)driver;
  (void)csv_path;
  (void)app_name;
  return nlohmann::json{{"status", "failed"}, {"error", "not implemented"}};
}

}  // namespace quenlo::upload
