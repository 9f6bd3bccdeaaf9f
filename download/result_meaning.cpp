/*
 * Holds the wording for task result codes in one constant table; the lookup of a single code and
 * the full listing both read it, so they cannot disagree.
 */
#include "download/result_meaning.h"

#include "download/downloader.h"

namespace ns_LUX {
namespace {

// A new result code needs a row here, at its place in ascending order, or it gets the general
// fallback text. The name is a separate string that the compiler does not compare with the
// enumerator, so a rename must change both.
constexpr TaskResultRow kRows[] = {
    {kTaskOk, "kTaskOk", "success"},
    {kTaskIncomplete, "kTaskIncomplete", "fewer bytes than the file's size arrived"},
    {kTaskRemoteSiteFailed, "kTaskRemoteSiteFailed", "the download host did not answer usably"},
    {kTaskAssignFailed, "kTaskAssignFailed", "the ranges could not be assigned to connections"},
    {kTaskFileFailed, "kTaskFileFailed", "the resume file could not be made, cut or renamed"},
    {kTaskNoDiskSpace, "kTaskNoDiskSpace", "no disk space for the file"},
    {kTaskMd5Mismatch, "kTaskMd5Mismatch", "the file matched none of the digests"},
    {kTaskTooManyBytes, "kTaskTooManyBytes", "more bytes than the file's size arrived"},
    {kTaskCancelled, "kTaskCancelled", "cancelled"},
    {kTaskWorkerFailed, "kTaskWorkerFailed", "a connection gave up on its range"},
    {kTaskUnknownThread, "kTaskUnknownThread", "an unknown connection ended"},
    {kTaskNoStopEvent, "kTaskNoStopEvent", "the task could not be set up"},
    {kTaskEmptyFolder, "kTaskEmptyFolder", "the save folder is empty"},
    {kTaskBadTaskId, "kTaskBadTaskId", "bad task id"},
    {kTaskEmptyUrl, "kTaskEmptyUrl", "the address is empty"},
    {kTaskBadUrl, "kTaskBadUrl", "the address cannot be read"},
    {kTaskThreadFailed, "kTaskThreadFailed", "the task thread could not be started"},
    {kTaskProxyAuth, "kTaskProxyAuth", "proxy authentication failed"},
    {kTaskStalled, "kTaskStalled", "no data from the download host"},
    {kTaskSourceFile, "kTaskSourceFile", "a file of the offline folder is missing or changed"},
};

}  // namespace

// Returns string literals, which stay valid for the whole run and must not be freed. The fallback
// has no row, so it does not show up in TaskResultRows.
const char* TaskResultMeaning(int result) {
    for (const TaskResultRow& row : kRows)
        if (row.code == result) return row.meaning;
    return "the download failed";
}

// A view of the static table, not a copy; it stays valid for as long as the program runs.
std::span<const TaskResultRow> TaskResultRows() { return kRows; }

}  // namespace ns_LUX
