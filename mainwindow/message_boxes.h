#pragma once
// Every message box of the windows goes through here, so tests can see what was
// shown and answer questions.

#include "workbook/job_messages.h"

class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    // Modal, one OK button; returns when the user has closed it.
    virtual void show(const workbook::BoxMessage& box) = 0;
    // Modal Yes/No; true for Yes.
    virtual bool askYesNo(const workbook::BoxMessage& box) = 0;
};
