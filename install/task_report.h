// The orchestrator's part of the install track report: the task table's results copied into the
// report's fields, and the tracking id asked from the vendor's product-web service.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "install/download_task.h"

namespace orb {

class TrackReport;

// Copies the tasks' results (a snapshot of the table, in table order) into the report: the
// product task's fields ("packagesize", "downstart", … "xmlprodcutver"; in a fork instance the
// dependents' instead, the last one winning), the .NET task's states and codes, the dependents'
// times, and the aggregates "downtime", "installtime" and "downspeed" (a download or install that
// started and has not ended counts up to now, seconds since 1970). True when there is a task.
bool CollectTaskReport(const std::vector<DownloadTask>& tasks, bool fork_mode, std::int64_t now, TrackReport& track);

// The tracking id in a product-web answer: the text after the first "\"data\":\"" up to the next
// double quote, when the answer holds "\"code\":0" and that marker; empty otherwise.
std::string TrackIdFromAnswer(const std::string& answer);

// Asks product_web_url + "/api/v1/prodweb/trk?pid=<product id>&os=Windows" and answers the
// tracking id (empty when none was obtained).
std::string FetchTrackId(const std::string& product_id);

}  // namespace orb
