// The security and probe sections of the settings page.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/DashboardActions.h"
#include "ui/SettingsTab.h"
#include "ui/VelmoraTheme.h"

namespace velmora {

namespace {

/// The button accepts four characters; the quit guard then asks for eight.
constexpr int passwordButtonMinimum = 4;

// A masked line edit with an object name, used for the PIN and both admin-password fields.
QLineEdit* secretField(const QString& placeholder, const char* name, QWidget* parent) {
    auto* field = new QLineEdit(parent);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setObjectName(name);
    return field;
}

}  // namespace

QWidget* SettingsTab::makeSecurityPage() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(sectionLabel("CLASSROOM PIN & TLS-PSK ENCRYPTION", frame));
    auto* pinRow = new QHBoxLayout;
    classroomPINInput =
        secretField("輸入教室 PIN（教師端與學生端須一致）", "classroomPINInput", frame);
    // Pre-filled with the stored PIN, which is empty when none is set.
    classroomPINInput->setText(qs(actions.storedPIN()));
    auto* apply = new QPushButton("套用 PIN", frame);
    apply->setObjectName("applyPinButton");
    auto* clear = new QPushButton("清除", frame);
    clear->setObjectName("clearPinButton");
    pinRow->addWidget(classroomPINInput, 1);
    pinRow->addWidget(apply);
    pinRow->addWidget(clear);
    layout->addLayout(pinRow);
    tlsToggle =
        new QCheckBox("啟用零憑證 TLS-PSK 端到端加密（AES-128-GCM，需先套用教室 PIN）", frame);
    tlsToggle->setObjectName("tlsToggle");
    layout->addWidget(tlsToggle);
    networkSecurityStatus = plainLabel({}, frame);
    networkSecurityStatus->setObjectName("networkSecurityStatus");
    securityLine = plainLabel({}, frame);
    securityLine->setObjectName("secondary");
    layout->addWidget(networkSecurityStatus);
    layout->addWidget(securityLine);
    // The status label shows what applyPIN returned; refreshSecurity then resyncs the TLS box,
    // because an empty PIN also turns TLS off.
    connect(apply, &QPushButton::clicked, this, [this] {
        networkSecurityStatus->setText(
            qs(actions.applyPIN(classroomPINInput->text().toStdString())));
        refreshSecurity();
    });
    connect(clear, &QPushButton::clicked, this, [this] {
        // The field is emptied too, so the form matches the cleared PIN.
        classroomPINInput->clear();
        networkSecurityStatus->setText(qs(actions.clearPIN()));
        refreshSecurity();
    });
    // clicked fires only on user action. refreshSecurity then sets the box to the stored TLS
    // state, so the box always shows what was saved.
    connect(tlsToggle, &QCheckBox::clicked, this, [this](bool on) {
        networkSecurityStatus->setText(qs(actions.setTLSEnabled(on)));
        refreshSecurity();
    });

    layout->addWidget(sectionLabel("ADMIN PASSWORD", frame));
    passwordState = plainLabel({}, frame);
    oldQuitPass = secretField("目前的管理員密碼", "oldQuitPass", frame);
    newQuitPass = secretField("新管理員密碼（至少 4 字元）", "newQuitPass", frame);
    setPasswordButton = new QPushButton(frame);
    setPasswordButton->setObjectName("setQuitPassButton");
    quitPassError = plainLabel({}, frame);
    quitPassError->setObjectName("quitPassError");
    setTextColor(quitPassError, VelmoraTheme::studioRedSoft());
    for (QWidget* widget : std::initializer_list<QWidget*>{passwordState, oldQuitPass, newQuitPass,
                                                           setPasswordButton, quitPassError}) {
        layout->addWidget(widget);
    }
    // toUcs4 counts code points rather than UTF-16 units, so a character outside the Basic
    // Multilingual Plane counts once; e.g. "abc" gives 3 and keeps the button disabled.
    connect(newQuitPass, &QLineEdit::textChanged, this, [this](const QString& text) {
        setPasswordButton->setEnabled(text.toUcs4().size() >= passwordButtonMinimum);
    });
    connect(setPasswordButton, &QPushButton::clicked, this, [this] {
        // The previous error is cleared first, so a successful attempt leaves the label empty.
        quitPassError->clear();
        const auto error = actions.setAdminPassword(newQuitPass->text().toStdString(),
                                                    oldQuitPass->text().toStdString());
        // On failure both fields keep their text so the user can correct them.
        if (error) {
            quitPassError->setText(qs(*error));
            return;
        }
        oldQuitPass->clear();
        newQuitPass->clear();
        // The fields are cleared first, so refreshSecurity disables the button and shows the
        // old-password field now that a password exists.
        refreshSecurity();
    });
    layout->addStretch(1);
    refreshSecurity();
    return frame;
}

// Brings every security widget in line with stored state; it runs at page build and after each
// security action.
void SettingsTab::refreshSecurity() {
    {
        // Blocked so the programmatic setChecked does not emit the box's signals.
        QSignalBlocker block(tlsToggle);
        tlsToggle->setChecked(actions.tlsEnabled());
    }
    securityLine->setText(qs(actions.securityStatusLine()));
    const bool exists = actions.hasAdminPassword();
    passwordState->setText(exists ? "已設定管理員密碼" : "尚未設定管理員密碼");
    // The old-password field is shown only when a password exists, matching setAdminPassword,
    // which uses the old password only then.
    oldQuitPass->setVisible(exists);
    setPasswordButton->setText(exists ? "變更並即時下發" : "設定並即時下發");
    setPasswordButton->setEnabled(newQuitPass->text().toUcs4().size() >= passwordButtonMinimum);
}

QWidget* SettingsTab::makeProbePage() {
    auto* frame = card(this);
    auto* layout = new QVBoxLayout(frame);
    layout->addWidget(sectionLabel("MULTICAST THROUGHPUT TEST", frame));
    auto* row = new QHBoxLayout;
    // The initial texts equal probeRequest's fallbacks, so an untouched form and a blank form send
    // the same request.
    probeRateText = new QLineEdit("2", frame);
    probeRateText->setObjectName("probeRateText");
    probeMaxRateText = new QLineEdit("16", frame);
    probeMaxRateText->setObjectName("probeMaxRateText");
    probeStageText = new QLineEdit("8", frame);
    probeStageText->setObjectName("probeStageText");
    row->addWidget(plainLabel("起:", frame));
    row->addWidget(probeRateText);
    row->addWidget(plainLabel("Mbps → 上限:", frame));
    row->addWidget(probeMaxRateText);
    row->addWidget(plainLabel("Mbps 每檔:", frame));
    row->addWidget(probeStageText);
    probeButton = new QPushButton("開始測試", frame);
    probeButton->setObjectName("probeButton");
    row->addWidget(probeButton);
    layout->addLayout(row);
    // Starts a probe from the three fields, or stops the running one; the button's label follows
    // through refreshProbe.
    connect(probeButton, &QPushButton::clicked, this, [this] {
        actions.startOrStopProbe(DashboardActions::probeRequest(
            probeRateText->text().toStdString(), probeMaxRateText->text().toStdString(),
            probeStageText->text().toStdString()));
    });
    probeResults = new QListWidget(frame);
    probeResults->setObjectName("probeResults");
    layout->addWidget(probeResults, 1);
    return frame;
}

void SettingsTab::refreshProbe() {
    probeButton->setText(actions.probeRunning() ? "停止測試" : "開始測試");
    probeResults->clear();
    // std::map iterates in key order, so reports are listed sorted by peer id, and the list is
    // rebuilt from scratch on every refresh.
    for (const auto& [peer, report] : actions.probeResults()) {
        // Reports are the students' own text: plain list items.
        probeResults->addItem(qs(report));
    }
}

}  // namespace velmora
