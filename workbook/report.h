#pragma once
// What a job did: every file written, every sheet left out and why, every loss.

#include <filesystem>
#include <string>
#include <vector>

namespace workbook {

struct Problem {
    std::string book;    // file name of the workbook concerned
    std::string sheet;   // sheet name, empty when the problem is the whole book or file
    std::string reason;  // a Japanese sentence a person can act on
    bool lossless = false;  // a notice of a difference that lost nothing
};

struct Report {
    enum class End {
        Done,             // the job ran to its end (see written / saveFailures)
        Stopped,          // stopped before writing anything (a source could not be opened, no engine)
        Declined,         // the user would not overwrite an existing result: nothing written
        NothingSelected,  // no file was selected: no engine started
        Cancelled,        // the user stopped the job: nothing written, every temporary file removed
    };
    End end = End::Done;
    std::string stopReason;                      // End::Stopped: the whole sentence
    std::vector<std::filesystem::path> written;  // results renamed into place, in order
    std::vector<Problem> leftOut;                // sheets that are not in the result
    std::vector<Problem> notices;                // sheets copied, but something of them was lost
    std::vector<Problem> saveFailures;           // results that could not be written (book = result file)

    // Nothing lost: lossless notices may still have been given.
    bool everythingWritten() const
    {
        bool lost = false;
        for (const Problem& notice : notices) lost = lost || !notice.lossless;
        return end == End::Done && leftOut.empty() && !lost && saveFailures.empty() && !written.empty();
    }
};

} // namespace workbook
