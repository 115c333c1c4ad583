#pragma once
// The start page: one line on what the tool is for, and Start, which opens the
// main window. It stays open beside the main window.

#include "mainwindow/window_services.h"

#include <QWidget>

#include <memory>

class BrinvaleWindow;
class QLabel;
class QPushButton;

class Frm_St : public QWidget {
    Q_OBJECT
public:
    explicit Frm_St(const WindowServices& services);
    ~Frm_St() override;

    // The one main window object, from the first press on Start on; else nullptr.
    BrinvaleWindow* mainWindow() const { return m_mainWindow.get(); }

private:
    void Form_Load();
    void Cmd_St_Click();

    WindowServices m_services;
    std::unique_ptr<BrinvaleWindow> m_mainWindow;
    QLabel* Lbl_1 = nullptr;
    QPushButton* Cmd_St = nullptr;
};
