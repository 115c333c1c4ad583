#pragma once
// Records every box the windows show and answers their questions from a script.

#include "mainwindow/message_boxes.h"

#include <deque>
#include <vector>

struct FakeMessageBoxes : MessageBoxes {
    struct Shown {
        workbook::BoxMessage box;
        bool question = false;
    };
    std::vector<Shown> shown;
    std::deque<bool> answers;  // askYesNo takes the front; No when none is left

    void show(const workbook::BoxMessage& box) override { shown.push_back({box, false}); }
    bool askYesNo(const workbook::BoxMessage& box) override
    {
        shown.push_back({box, true});
        if (answers.empty())
            return false;
        const bool answer = answers.front();
        answers.pop_front();
        return answer;
    }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> all;
        for (const Shown& s : shown)
            all.push_back(s.box.text);
        return all;
    }
};
