// The analytics kit's pending records, oldest first, and the data file that keeps them between
// runs: one compact JSON object per line. Not guarded: the kit serialises every use.
#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace orb {

class AnalyticsStore {
  public:
    static constexpr std::size_t kDefaultCapacity = 100;

    // An empty path keeps the records in memory only.
    explicit AnalyticsStore(std::string path = std::string(),
                            std::size_t capacity = kDefaultCapacity);

    const std::string& path() const { return path_; }
    std::size_t capacity() const { return capacity_; }

    // Replaces the records by those of the data file: every line that is a JSON object, the
    // newest capacity of them. A missing or unreadable file gives no records. Never follows a link.
    void Load();
    // Writes every record to the data file at once (new file renamed over the old one). True
    // without a path.
    bool Save() const;

    // Appends one record (one line of compact JSON); the oldest records beyond the capacity are
    // dropped. Answers how many were dropped.
    std::size_t Append(std::string record);

    std::size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    const std::deque<std::string>& records() const { return records_; }

    // Copies of the first n records (fewer when there are fewer), for a send. They stay stored
    // until RemoveSent confirms them, so a failed send leaves them at the front.
    std::vector<std::string> Front(std::size_t n) const;
    // How many records were dropped from the front so far; read when a batch is taken.
    std::uint64_t dropped() const { return dropped_; }
    // Removes a sent batch of n records taken when dropped() was dropped_then; records of the
    // batch that were dropped meanwhile are not counted twice.
    void RemoveSent(std::size_t n, std::uint64_t dropped_then);

  private:
    void Trim();

    std::string path_;
    std::size_t capacity_;
    std::deque<std::string> records_;
    std::uint64_t dropped_ = 0;
};

}  // namespace orb
