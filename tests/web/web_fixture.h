// A stage window on a temporary venue with phone requests on, served on 127.0.0.1 only (any free
// port), a clock the test moves on, and a small HTTP client whose every wait is bounded and keeps
// the window's event loop running (the screen's side of a request runs there).
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <map>
#include <memory>
#include <string>

#include "stage/web/web_requests.h"
#include "tests/support/stage_window.h"

namespace ktv::webtest {

struct Reply {
  int status = 0;  // 0: no answer in time
  std::map<std::string, QByteArray> headers;  // lower-case names
  QByteArray body;
  QJsonObject json() const;
  QByteArray header(const std::string& name) const;
};

// Sends raw bytes to 127.0.0.1:port and reads one answer (bounded by ms).
Reply exchange(quint16 port, const QByteArray& bytes, int ms = 10000);

class WebTest : public test::StageWindowTest {
 protected:
  static constexpr const char* kPin = "2468";
  std::shared_ptr<std::atomic<qint64>> clock = std::make_shared<std::atomic<qint64>>(1000000);
  std::unique_ptr<stage::web::WebRequests> web;
  QByteArray cookie;  // "ktv_room=..." once signed in

  std::string songsFolder() const { return venue.folder() + "songs/"; }
  // A song on storage 1 whose file exists.
  void addSong(std::int64_t code, const std::string& title, const std::string& singer = "歌手",
               const std::string& star2 = "", const std::string& initials = "");
  void switchOn();  // the venue's setting: on, PIN kPin
  // Opens the window (timers stopped) and the phone requests (expected running unless off).
  void start(bool expectRunning = true);
  void advance(qint64 ms) { *clock += ms; }

  Reply get(const QString& target, bool withCookie = true);
  Reply post(const QString& target, const QByteArray& body, bool withCookie = true,
             const QByteArray& contentType = "application/json", const QByteArray& extra = {});
  Reply requestSong(std::int64_t code) {
    return post("/api/requests", "{\"song_n\":" + QByteArray::number(qlonglong(code)) + "}");
  }
  void signIn();  // the QR code's address; keeps the cookie
  quint16 port() const { return web->port(); }
  void removeQueueRow(std::int64_t id);

  void TearDown() override;
};

}  // namespace ktv::webtest
