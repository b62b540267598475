// The login window's game folder step, shown after a sign-in when no folder is stored yet: the
// proposed folder and the chooser, the checks a folder must pass before it is stored, and the
// player's name with "Log out". Its widgets are the form's own children, placed on the form.
#pragma once

#include <QObject>
#include <QString>

#include <functional>

class CustomButton;
class CustomLabel;
class CustomLineEdit;
class QLabel;
class QPushButton;
class QWidget;

class GameFolderStep : public QObject
{
    Q_OBJECT

public:
    // Builds the step on the form, placed from the (hidden) password field; continueButton is the
    // form's sign-in button, enabled only while the shown folder passes the checks. The proposed
    // folder is stored at once when it passes them.
    GameFolderStep(QWidget *form, CustomButton *continueButton, const QWidget *passwordEdit,
                   const QString &email, QString logPrefix);

    // False when the folder is the launcher's own (the working folder).
    static bool checkGameFilesFolder(const QString &path, const QString &logPrefix);

    // Tests only: stand-ins for the free-space query and the directory chooser (empty restores
    // the real ones).
    using FreeSpaceQuery = std::function<qint64(const QString &folder)>;
    using DirectoryChooser = std::function<QString(QWidget *parent, const QString &caption, const QString &dir)>;
    static void setFreeSpaceQueryForTesting(FreeSpaceQuery query);
    static void setDirectoryChooserForTesting(DirectoryChooser chooser);

signals:
    // The step's "Log out" was clicked.
    void logoutRequested();

private:
    void onGameFolderEditClicked();
    QString chooserStart(const QString &proposed) const;
    bool checkFolder(const QString &path);
    void failFolderCheck(const QString &message, const QString &path);

    QWidget *m_form = nullptr;
    CustomButton *loginButton = nullptr;
    const QWidget *passwordEdit = nullptr;
    QString logPrefix;
    CustomLineEdit *gameFolderEdit = nullptr;
    CustomButton *changeFolderButton = nullptr;
    CustomLabel *folderErrorLabel = nullptr;
    CustomLabel *freeSpaceSizeLabel = nullptr;
    CustomLabel *freeSpaceTextLabel = nullptr;
    QLabel *userNameLabel = nullptr;
    QPushButton *logoutButton = nullptr;
};
