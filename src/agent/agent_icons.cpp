#include "agent/agent_icons.hpp"

#include <QStandardPaths>
#include <QString>
#include <QStringList>

namespace {

// Without a desktop that names one, Qt has no theme or "hicolor" alone,
// which holds no action icons: the Adwaita theme (installed with the agent)
// is used then, and fills in for names another theme lacks.
void ChooseFallbackTheme() {
  static const bool chosen = [] {
    // A platform without a desktop theme (offscreen) searches no system
    // folder: the desktop's icon folders are added.
    QStringList paths = QIcon::themeSearchPaths();
    for (const QString& folder :
         QStandardPaths::locateAll(QStandardPaths::GenericDataLocation, "icons",
                                   QStandardPaths::LocateDirectory)) {
      if (!paths.contains(folder)) paths << folder;
    }
    QIcon::setThemeSearchPaths(paths);
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor")
      QIcon::setThemeName("Adwaita");
    if (QIcon::fallbackThemeName().isEmpty() || QIcon::fallbackThemeName() == "hicolor")
      QIcon::setFallbackThemeName("Adwaita");
    return true;
  }();
  (void)chosen;
}

}  // namespace

QIcon AgentIcon(const char* name, const char* fallback) {
  ChooseFallbackTheme();
  const QString full = QString::fromLatin1(name);
  for (const QString& candidate : {full, full + "-symbolic"}) {
    if (QIcon::hasThemeIcon(candidate)) {
      const QIcon icon = QIcon::fromTheme(candidate);
      // A theme icon that cannot be drawn (an SVG without Qt's SVG plugin)
      // is no icon.
      if (!icon.pixmap(16, 16).isNull()) return icon;
    }
  }
  return QIcon(QString::fromLatin1(fallback));
}

QPixmap AgentPixmap(const char* name, const char* fallback) {
  const QPixmap bundled(QString::fromLatin1(fallback));
  const QSize size = bundled.isNull() ? QSize(32, 32) : bundled.size();
  const QPixmap themed = AgentIcon(name, fallback).pixmap(size);
  return themed.isNull() ? bundled : themed;
}
