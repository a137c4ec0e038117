// A stage window on a temporary venue with phone requests on, served on 127.0.0.1 only (any free
// port), a clock the test moves on, and a small HTTP client whose every wait is bounded and keeps
// the window's event loop running (the screen's side of a request runs there).
#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <atomic>
#include <functional>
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

// The loopback address 127.0.0.n, as a number for a client socket to be bound to (so that one
// test can speak from many addresses).
constexpr quint32 loopback(quint32 n) { return 0x7F000000u + n; }
// A socket connected to 127.0.0.1:port from `source` (0: the system's choice); -1 when it fails.
int connectFrom(quint16 port, quint32 source);
// Sends raw bytes to 127.0.0.1:port (from `source`) and reads one answer (bounded by ms).
Reply exchange(quint16 port, const QByteArray& bytes, int ms = 10000, quint32 source = 0);
// Everything a connection says back to these bytes until it closes (bounded by ms); `closed`
// tells whether it did.
QByteArray converse(quint16 port, const QByteArray& bytes, bool& closed, int ms = 10000,
                    quint32 source = 0);

class WebTest : public test::StageWindowTest {
 protected:
  static constexpr const char* kPin = "2468";
  std::shared_ptr<std::atomic<qint64>> clock = std::make_shared<std::atomic<qint64>>(1000000);
  std::unique_ptr<stage::web::WebRequests> web;
  QByteArray cookie;  // "ktv_room=..." once signed in
  quint32 source = 0;  // the address get() and post() speak from (0: 127.0.0.1)

  std::string songsFolder() const { return venue.folder() + "songs/"; }
  // A song on storage 1 whose file exists.
  void addSong(std::int64_t code, const std::string& title, const std::string& singer = "歌手",
               const std::string& star2 = "", const std::string& initials = "");
  // The same with a file that plays for a minute (160×120 MPEG-1: 440 Hz left, 660 Hz right);
  // mapped: the record puts 原唱 on the left channel and 伴唱 on the right.
  void addPlayableSong(std::int64_t code, const std::string& title, const std::string& singer,
                       bool mapped = false);
  // Starts the queue's head as the queue timer does, and waits (bounded) until the engine plays
  // it and knows its length.
  void playNext();
  void switchOn();  // the venue's setting: on, PIN kPin fixed
  // Opens the window (timers stopped) and the phone requests (expected running unless off).
  void start(bool expectRunning = true);
  void advance(qint64 ms) { *clock += ms; }

  Reply get(const QString& target, bool withCookie = true);
  Reply post(const QString& target, const QByteArray& body, bool withCookie = true,
             const QByteArray& contentType = "application/json", const QByteArray& extra = {});
  Reply requestSong(std::int64_t code) {
    return post("/api/requests", "{\"song_n\":" + QByteArray::number(qlonglong(code)) + "}");
  }
  Reply control(const char* action) {
    return post("/api/control", QByteArray("{\"action\":\"") + action + "\"}");
  }
  // POST /api/queue/front or /api/queue/delete of a queue row.
  Reply queueMove(const char* move, std::int64_t id) {
    return post(QStringLiteral("/api/queue/") + QLatin1String(move),
                "{\"id\":" + QByteArray::number(qlonglong(id)) + "}");
  }
  // GET /api/state once it satisfies `holds` (bounded): the stage hands its state over within
  // moments of a change.
  QJsonObject stateWhen(const std::function<bool(const QJsonObject&)>& holds);
  void signIn();  // the QR code's address (with the room key); keeps the cookie
  // The QR code's address as a request target ("/?key=...").
  QString keyTarget() const;
  quint16 port() const { return web->port(); }
  void removeQueueRow(std::int64_t id);

  void TearDown() override;
};

}  // namespace ktv::webtest
