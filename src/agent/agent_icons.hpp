// The agent's images: the desktop's icon theme first, the images compiled
// into the program where the theme has none.
#pragma once

#include <QIcon>
#include <QPixmap>

// The theme's icon `name` (a freedesktop icon name; its "-symbolic" form
// when the theme has only that one), else the bundled image `fallback`
// (a resource path such as ":/start.png").
QIcon AgentIcon(const char* name, const char* fallback);

// AgentIcon as a pixmap of the bundled image's size, so that a layout made
// for that image keeps its measures.
QPixmap AgentPixmap(const char* name, const char* fallback);
