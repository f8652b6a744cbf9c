// Every lock of the simulator and the one order in which a thread may take them: holding
// lock n, a thread takes only locks numbered above n. Each lock's declaration points here.
// All but 3 are pthread_mutex_t: the process exits while the link threads still block on
// them. 3 is a radio_lock_t (rfm_model.h), taken once per bit slot: cheaper while uncontended.
#pragma once

// n  lock                   module          guards; what is taken under it
// 1  commandClientsLock     external_comm   commandClients. The command thread holds it for a whole
//                                           pass, carrying out commands, so 2 to 8 come under it:
//                                           filing, link and ADC settings, inserting, allocating,
//                                           forwarding a message.
// 2  pendingCommandLock     external_comm   accepted command connections not yet filed. Nothing.
// 3  radioConnectivityLock  rfm_model       the link lists and the lossy transmit state. 4 and 5:
//                                           lossy_connected forwards its DBG_TEMP lines under it.
//                                           The radio channel reads a frame's links under it, and
//                                           holds it once per bit slot across every sender's
//                                           walk (the model's _held calls); nothing else, so no
//                                           message or record, is sent under either hold.
// 4  sendTurnLock           external_comm   the tickets that let one thread at a time send events.
//                                           Nothing; the turn it hands out is no hold of the lock,
//                                           is taken before 5 and lasts through the sends.
// 5  eventClientsLock       external_comm   eventClients, eventClientCount. Nothing: what is printed
//                                           under it carries DBG_SIM and is not forwarded.
// 6  adcValuesLock          adc_model       adcValues, one entry at a time. Nothing.
// 7  event_queue_t::lock    event_queue     the inbox of events inserted by other threads. Nothing
//                                           (the heap may print its DBG_SIM growth message).
// 8  shared_lock            events          the record allocator's list shared by all threads.
//                                           Nothing.
// 9  threadsRunningLock     external_comm   the count of link threads started. Nothing.
// 10 park_lock              results_run     nothing but the main thread, parked on it for good once
//                                           the results file is written on a signal's behalf.
//
// Standard output's own lock (flockfile, taken by every message) comes after all ten.
// Conditions: sendTurnCond waits under 4, eventClientsCond under 5, the queue's inbox_cond
// under 7, threadsRunningCond under 9. commandClientsCond is broadcast under 1, but no thread
// waits on it: the command thread is woken through its pipe instead.
