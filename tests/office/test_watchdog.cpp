// The step watchdog and the guard that arms it, with no office: whatever ends a
// step, the watchdog is disarmed, and it fires only for a step that overruns.

#include "workbook/error.h"
#include "workbook/office/watchdog.h"

#include <QtTest>

#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;
using workbook::office::ArmedWatchdog;
using workbook::office::Watchdog;

class TestWatchdog : public QObject {
    Q_OBJECT

private slots:
    void anExceptionOfAnyTypeDisarms_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("workbook::Error") << 0;
        QTest::newRow("std::runtime_error") << 1;
        QTest::newRow("std::bad_alloc") << 2;
        QTest::newRow("an int") << 3;
        QTest::newRow("no exception") << 4;
    }
    void anExceptionOfAnyTypeDisarms()
    {
        QFETCH(int, kind);
        std::atomic<int> expired{0};
        Watchdog watchdog([&] { ++expired; });
        try {
            ArmedWatchdog armed(watchdog, 100ms);
            switch (kind) {
            case 0: throw workbook::Error(workbook::ErrorCode::EngineFailed, "Book1.xls");
            case 1: throw std::runtime_error("step failed");
            case 2: throw std::bad_alloc();
            case 3: throw 3;
            default: break;
            }
        } catch (...) {
        }
        std::this_thread::sleep_for(300ms);
        QCOMPARE(expired.load(), 0);
        QVERIFY(!watchdog.fired());
    }

    void aStepThatOverrunsFiresOnce()
    {
        std::atomic<int> expired{0};
        Watchdog watchdog([&] { ++expired; });
        {
            ArmedWatchdog armed(watchdog, 50ms);
            for (int i = 0; i < 100 && expired.load() == 0; ++i) std::this_thread::sleep_for(10ms);
        }
        std::this_thread::sleep_for(100ms);
        QCOMPARE(expired.load(), 1);
        QVERIFY(watchdog.fired());
        // The next step starts from a clean slate.
        {
            ArmedWatchdog armed(watchdog, 1s);
            QVERIFY(!watchdog.fired());
        }
        QCOMPARE(expired.load(), 1);
    }
};

QTEST_GUILESS_MAIN(TestWatchdog)
#include "test_watchdog.moc"
