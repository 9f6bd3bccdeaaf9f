// What a download task's result code means, in words: the one table that orb-fetch, the silent
// result line, the log and the support ticket print from, and that the vendor's guide is made of.
#pragma once
#include <span>

namespace ns_LUX {

// The meaning of a task result code (downloader.h's TaskResult); an unknown code answers
// "the download failed". Never null.
const char* TaskResultMeaning(int result);

// Every result code with a meaning of its own, in ascending order, for tables of all of them.
struct TaskResultRow {
    int code;
    const char* name;     // the enumerator, for example "kTaskMd5Mismatch"
    const char* meaning;  // as TaskResultMeaning answers it
};
std::span<const TaskResultRow> TaskResultRows();

}  // namespace ns_LUX
