import QtQuick
import Ombrel

// The brand gradient: left to right through three colours, evenly spaced.
Gradient {
    orientation: Gradient.Horizontal
    GradientStop { position: 0.0; color: Brand.gradientColors[0] }
    GradientStop { position: 0.5; color: Brand.gradientColors[1] }
    GradientStop { position: 1.0; color: Brand.gradientColors[2] }
}
