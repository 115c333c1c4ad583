#pragma once
// What the windows are given from outside: the jobs, the message boxes, the
// folder dialog and the way to end the program. main() gives the real ones,
// tests give fakes.

#include "folder_chooser.h"
#include "message_boxes.h"
#include "workbook/jobs.h"

#include <functional>

struct WindowServices {
    workbook::Jobs& jobs;
    MessageBoxes& boxes;
    FolderChooser& chooser;
    std::function<void()> endProgram;  // ends the program at once: every window closes, nothing is asked
};
