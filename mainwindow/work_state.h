#pragma once
// The six fields that record the user's choices. They live in the main window
// object, so they outlive any closing of the window.

#include <QString>
#include <QtGlobal>

struct WorkState {
    qint16 WorkMode = 0;        // 0 no job chosen (only before the first display), 1 merge, 2 split
    bool NewFormat = false;     // true ".xlsx" (Excel2007以降), false ".xls"; follows the last confirmation
    bool VersionFixed = false;  // from a confirmation to the next Execute, cancel or completed merge
    QString FolderPath;         // absolute, no trailing "/" except for the root "/"
    QString SelectedNames;      // selected entries of the job's list in list order, joined by "|"
    qint16 SelectedCount = 0;   // how many entries SelectedNames holds
};
