// The window's guarded ways to quit, through the real dialogs.
#include <QAbstractButton>
#include <QCloseEvent>
#include <QMessageBox>
#include <QTimer>
#include <deque>

#include "DashboardFixture.h"
#include "app/TeacherWindow.h"

namespace velmora::testing {
namespace {

/// Answers the modal dialogs as they open: each step types a password (when given) and
/// clicks the named button. Records each dialog's title.
class DialogScript {
  public:
    struct Step {
        std::optional<QString> password;
        QString button;
    };
    explicit DialogScript(std::deque<Step> steps) : steps(std::move(steps)) {
        // The timer polls every 10 ms for as long as the script object lives. This keeps it
        // answering dialogs that open inside nested modal loops.
        QObject::connect(&timer, &QTimer::timeout, [this] { answer(); });
        timer.start(10);
    }
    std::vector<QString> titles;
    bool finished() const { return steps.empty(); }

  private:
    // Acts only on the active modal widget, and only when that widget is a QMessageBox. A check
    // with no box, an already answered box or no steps left does nothing.
    void answer() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Dialogs live on the stack: the next one may reuse the last one's address.
        if (box == nullptr || box->property("answered").toBool() || steps.empty()) return;
        box->setProperty("answered", true);
        const Step step = steps.front();
        steps.pop_front();
        // Titles are recorded in the order the dialogs were answered. The tests compare them
        // against the expected sequence of dialogs.
        titles.push_back(box->windowTitle());
        if (step.password) {
            auto* field = box->findChild<QLineEdit*>("quitPasswordField");
            EXPECT_NE(field, nullptr);
            if (field) field->setText(*step.password);
        }
        for (auto* button : box->buttons()) {
            if (button->text() == step.button) {
                // The click is deferred to a zero-delay timer on the button. It then happens on a
                // later turn of the dialog's own loop instead of inside this timer callback.
                QTimer::singleShot(0, button, &QAbstractButton::click);
                return;
            }
        }
        // The step has already been removed at this point, so the next dialog gets the following
        // step.
        ADD_FAILURE() << "no button " << step.button.toStdString();
    }

    std::deque<Step> steps;
    QTimer timer;
};

class TeacherWindowTest : public DashboardTest {
  protected:
    void SetUp() override {
        DashboardTest::SetUp();
        window = std::make_unique<TeacherWindow>(*actions, appState);
        window->show();
    }
    void TearDown() override {
        // The window is destroyed before the base fixture's teardown, ahead of the fixture state
        // it was constructed with.
        window.reset();
        DashboardTest::TearDown();
    }
    /// Closes the window as the user would; true when the close went through.
    bool closeWindow() {
        // sendEvent delivers the close event synchronously. The quit dialogs open and are answered
        // by the script within this call, and acceptance tells whether the window agreed to close.
        QCloseEvent event;
        QApplication::sendEvent(window.get(), &event);
        return event.isAccepted();
    }
    std::unique_ptr<TeacherWindow> window;
};

TEST_F(TeacherWindowTest, WithoutAPasswordClosingIsRefused) {
    // With no password set, one dialog explains that quitting is impossible. Closing is refused
    // and quitting stays unauthorized.
    DialogScript script({{std::nullopt, "好"}});
    EXPECT_FALSE(closeWindow());
    EXPECT_EQ(script.titles, std::vector<QString>{"無法退出"});
    EXPECT_FALSE(QuitGuard::isAuthorizedToQuit());
}

TEST_F(TeacherWindowTest, AWrongPasswordIsRefusedAndTheRightOneQuits) {
    ASSERT_FALSE(QuitGuard::setPassword("classroom-7", std::nullopt));
    {
        // A wrong password leads to a second dialog reporting the error. The two titles must
        // appear in that order.
        DialogScript script({{QString("classroom-8"), "退出"}, {std::nullopt, "好"}});
        EXPECT_FALSE(closeWindow());
        EXPECT_EQ(script.titles, (std::vector<QString>{"需要密碼才能退出", "密碼錯誤"}));
    }
    {
        // The right password followed by cancel still refuses the close. finished() shows the
        // single step was used.
        DialogScript script({{QString("classroom-7"), "取消"}});
        EXPECT_FALSE(closeWindow());
        EXPECT_TRUE(script.finished());
    }
    // Neither refusal authorized quitting. Only the accepted right password below sets the flag.
    EXPECT_FALSE(QuitGuard::isAuthorizedToQuit());
    DialogScript script({{QString("classroom-7"), "退出"}});
    EXPECT_TRUE(closeWindow());
    EXPECT_TRUE(QuitGuard::isAuthorizedToQuit());
}

TEST_F(TeacherWindowTest, TheWindowKeepsItsMinimumSizeAndOpensTheSettingsOnRequest) {
    EXPECT_EQ(window->minimumSize(), QSize(960, 620));
    // openAdvanced must switch the dashboard to its settings tab.
    window->openAdvanced();
    EXPECT_EQ(window->dashboard().selectedTab(), DeltaStudioTab::settings);
}

}  // namespace
}  // namespace velmora::testing
