// A word-wrapped label whose minimum size leaves room for every line it
// takes at its narrowest: a layout's minimum, and with it a window's, then
// never cuts the text off mid-line, which a plain QLabel's does, since
// layouts of top-level windows give no thought to height for width.
#pragma once

#include <QLabel>
#include <QLayout>
#include <QPointer>

class WrappedLabel : public QLabel {
    Q_OBJECT

public:
    // widest_neighbour: a layout beside the label that cannot be made
    // narrower than its minimum width anyway; the label is made no narrower.
    WrappedLabel(const QString& text, QLayout* widest_neighbour, QWidget* parent = nullptr);

    QSize minimumSizeHint() const override;

private:
    QPointer<QLayout> _widest_neighbour;
};
