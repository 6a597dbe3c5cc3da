#include "ui/ToolsTab.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QVBoxLayout>

#include "ui/DashboardActions.h"
#include "ui/VelmoraTheme.h"

namespace velmora {

namespace {

bool askWithMessageBox(QWidget* parent, const QString& title, const QString& text,
                       const QString& confirmText) {
    QMessageBox box(QMessageBox::Warning, title, text, QMessageBox::NoButton, parent);
    box.setTextFormat(Qt::PlainText);
    auto* cancel = box.addButton("取消", QMessageBox::RejectRole);
    auto* yes = box.addButton(confirmText, QMessageBox::DestructiveRole);
    box.setDefaultButton(cancel);
    box.setEscapeButton(cancel);
    box.exec();
    return box.clickedButton() == yes;
}

}  // namespace

WipeConfirmSheet::WipeConfirmSheet(QWidget* parent) : QDialog(parent) {
    setWindowTitle("清空所選學生端的文件");
    setModal(true);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(plainLabel("清空所選學生端的文件", this));
    auto* warning = plainLabel(
        "所勾選學生機的「文件」(Documents) 與「下載」(Downloads) "
        "資料夾內容將被永久刪除，無法復原。",
        this);
    warning->setWordWrap(true);
    setTextColor(warning, VelmoraTheme::studioRedSoft());
    layout->addWidget(warning);
    layout->addWidget(plainLabel("輸入 DELETE 以確認執行：", this));
    text = new QLineEdit(this);
    text->setObjectName("wipeConfirmText");
    layout->addWidget(text);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton("取消", this);
    confirm = new QPushButton("確認清空", this);
    confirm->setObjectName("destructive");
    confirm->setDefault(true);
    confirm->setEnabled(false);
    buttons->addStretch(1);
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    connect(text, &QLineEdit::textChanged, this,
            [this](const QString& typed) { confirm->setEnabled(typed == "DELETE"); });
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(confirm, &QPushButton::clicked, this, [this] {
        if (text->text() == "DELETE") accept();
    });
}

ToolsTab::ToolsTab(DashboardActions& actions, QWidget* parent) : QWidget(parent), actions(actions) {
    confirm = [this](const QString& title, const QString& text, const QString& yes) {
        return askWithMessageBox(this, title, text, yes);
    };
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(16, 12, 16, 16);
    grid->setSpacing(12);
    grid->addWidget(makeBrightnessCard(), 0, 0);
    grid->addWidget(makeLaunchCard(), 0, 1);
    grid->addWidget(makePowerCard(), 1, 0);
    grid->addWidget(makeWipeCard(), 1, 1);
    grid->setRowStretch(2, 1);
}

QWidget* ToolsTab::makeBrightnessCard() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(sectionLabel("SCREEN BRIGHTNESS", frame));
    auto* hint = plainLabel("調節已選學生屏幕亮度", frame);
    hint->setObjectName("secondary");
    layout->addWidget(hint);
    brightness = new QSlider(Qt::Horizontal, frame);
    brightness->setObjectName("brightnessSlider");
    brightness->setRange(0, 100);
    brightness->setValue(100);
    layout->addWidget(brightness);
    connect(brightness, &QSlider::sliderReleased, this,
            [this] { this->actions.sendBrightness(brightness->value() / 100.0); });
    auto* presets = new QHBoxLayout;
    for (int percent : {100, 75, 50, 25}) {
        auto* button = new QPushButton(QString::number(percent) + "%", frame);
        connect(button, &QPushButton::clicked, this, [this, percent] {
            brightness->setValue(percent);
            this->actions.sendBrightness(percent / 100.0);
        });
        presets->addWidget(button);
    }
    layout->addLayout(presets);
    return frame;
}

QWidget* ToolsTab::makeLaunchCard() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(sectionLabel("LAUNCH APPLICATION", frame));
    auto* row = new QHBoxLayout;
    launchBundleID = new QLineEdit("com.apple.Safari", frame);
    launchBundleID->setPlaceholderText("如 com.apple.Safari");
    auto* push = new QPushButton("推送開啟", frame);
    push->setObjectName("primary");
    connect(push, &QPushButton::clicked, this,
            [this] { this->actions.sendLaunchApp(launchBundleID->text().toStdString()); });
    row->addWidget(launchBundleID, 1);
    row->addWidget(push);
    layout->addLayout(row);
    auto* quick = new QGridLayout;
    const std::pair<const char*, const char*> apps[] = {{"Safari", "com.apple.Safari"},
                                                        {"Keynote", "com.apple.iWork.Keynote"},
                                                        {"Pages", "com.apple.iWork.Pages"},
                                                        {"VS Code", "com.microsoft.VSCode"},
                                                        {"Terminal", "com.apple.Terminal"}};
    int i = 0;
    for (const auto& [name, bundle] : apps) {
        auto* button = new QPushButton(name, frame);
        const QString id = bundle;
        connect(button, &QPushButton::clicked, this, [this, id] {
            launchBundleID->setText(id);
            this->actions.sendLaunchApp(id.toStdString());
        });
        quick->addWidget(button, i / 3, i % 3);
        ++i;
    }
    layout->addLayout(quick);
    return frame;
}

QWidget* ToolsTab::makePowerCard() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(sectionLabel("REMOTE POWER", frame));
    auto* row = new QHBoxLayout;
    auto* shutdown = new QPushButton("遠端關機", frame);
    shutdown->setObjectName("destructive");
    auto* restart = new QPushButton("遠端重新啟動", frame);
    connect(shutdown, &QPushButton::clicked, this, [this] {
        if (confirm("確認遠端關機", "確定要將所有勾選的學生機遠端關機嗎？", "關機")) {
            actions.sendShutdown();
        }
    });
    connect(restart, &QPushButton::clicked, this, [this] {
        if (confirm("確認遠端重新啟動", "確定要將所有勾選的學生機遠端重新啟動嗎？", "重新啟動")) {
            actions.sendRestart();
        }
    });
    row->addWidget(shutdown);
    row->addWidget(restart);
    layout->addLayout(row);
    return frame;
}

QWidget* ToolsTab::makeWipeCard() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(sectionLabel("WIPE STUDENT FILES", frame));
    auto* wipe = new QPushButton("清空學生端文件目錄", frame);
    wipe->setObjectName("destructive");
    connect(wipe, &QPushButton::clicked, this, [this] { openWipeSheet(); });
    layout->addWidget(wipe);
    return frame;
}

void ToolsTab::openWipeSheet() {
    WipeConfirmSheet sheet(this);
    if (onWipeSheetShown) {
        onWipeSheetShown(sheet);
    } else {
        sheet.exec();
    }
    if (sheet.result() == QDialog::Accepted && sheet.field()->text() == "DELETE") {
        actions.sendDeleteAllFiles();
    }
}

}  // namespace velmora
