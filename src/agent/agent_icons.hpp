// The agent's images: the desktop's icon theme first, the images compiled
// into the program where the theme has none.
#pragma once

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QSize>

// A bundled picture (a resource path such as ":/start.svg", drawn as
// SVG) at `size`, or at the size the picture names when `size` is invalid;
// null when it cannot be drawn.
QImage BundledImage(const char* resource, QSize size);

// A bundled picture as an icon, drawn anew at each usual icon size.
QIcon BundledIcon(const char* resource);

// The program's own icon (window icons): the bundled logo at every size.
QIcon AgentLogo();

// The theme's icon `name` (a freedesktop icon name; its "-symbolic" form
// when the theme has only that one), else the bundled image `fallback`
// (a resource path such as ":/start.svg").
QIcon AgentIcon(const char* name, const char* fallback);

// AgentIcon as a pixmap of the bundled image's size, so that a layout made
// for that image keeps its measures.
QPixmap AgentPixmap(const char* name, const char* fallback);
