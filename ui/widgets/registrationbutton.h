// The REGISTRATION button: an image button whose icon and sheet are rewritten on hover.
#pragma once

#include "ui/widgets/custombutton.h"

class RegistrationButton : public CustomButton
{
    Q_OBJECT

public:
    explicit RegistrationButton(QWidget *parent = nullptr);

protected:
    bool event(QEvent *e) override;
};
