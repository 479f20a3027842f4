#pragma once
// The Exchange traffic log on the host's SOAPRequest: with the setting "traceAccountCommunication"
// naming an account (its accountDescription or displayName; 10.11 and later), each request of that
// account gets the next number of one process-wide counter and is logged "[n] ->SEND->" with its
// indented XML, and its answer "[n] <-RECEIVE<-". A failed request of any account logs
// "EWS ERROR from Command:<operation> <error>" (with the request document for the traced account).
// Up to 10.10, with the log key "logExchangeTraffic" on, the answer's pieces are collected and the
// answer logged once it is a whole XML document, "[n] <-RECEIVE<-" (n is 0: nothing numbers there).
// Installed only on OS X 10.11 or with the launch argument "CVlogExchangeTraffic".
#include <cstdint>

#include "platform/runtime/Runtime.h"

objc::Class SOAPRequest_CVClass();
// Whether the log is to be installed on this host.
bool CVEWSTrafficLogIsWanted();
// The number a request was given (0: never numbered).
uint64_t CVEWSRequestSequence(objc::Object* request);
