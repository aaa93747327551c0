#include "agent/agent_icons.hpp"

#include <QImage>
#include <QImageReader>
#include <QStandardPaths>
#include <QString>
#include <QStringList>

// The bundled pictures live in a static library: registered once, by the
// first look-up.
static void RegisterImages() {
  static const bool registered = [] {
    Q_INIT_RESOURCE(agent_images);
    return true;
  }();
  (void)registered;
}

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

QImage BundledImage(const char* resource, QSize size) {
  RegisterImages();
  QImageReader reader(QString::fromLatin1(resource));
  if (size.isValid()) reader.setScaledSize(size);
  return reader.read();
}

QIcon BundledIcon(const char* resource) {
  RegisterImages();
  QIcon icon;
  const QSize natural = QImageReader(QString::fromLatin1(resource)).size();
  if (!natural.isValid()) return icon;
  // Each size drawn from the vector picture, so that no size is a scaled
  // copy of another (a 16-pixel picture blown up to a title bar's 64 blurs).
  for (const int side : {16, 22, 24, 32, 48, 64, 128, 256}) {
    const QImage image = BundledImage(resource, natural.scaled(side, side, Qt::KeepAspectRatio));
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}

QIcon AgentLogo() {
  return BundledIcon(":/logo.svg");
}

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
  return BundledIcon(fallback);
}

QPixmap AgentPixmap(const char* name, const char* fallback) {
  const QPixmap bundled = QPixmap::fromImage(BundledImage(fallback, QSize()));
  const QSize size = bundled.isNull() ? QSize(32, 32) : bundled.size();
  const QPixmap themed = AgentIcon(name, fallback).pixmap(size);
  return themed.isNull() ? bundled : themed;
}
