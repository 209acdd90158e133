#include "cserialport.h"
class SerialPortPrivate {};
CSerialPort::CSerialPort() {}
CSerialPort::~CSerialPort() {}
void CSerialPort::init(const char *, int, Parity, DataBits, StopBits, FlowControl, unsigned int) {}
void CSerialPort::setReadIntervalTimeout(unsigned int) {}
bool CSerialPort::open() { return false; }
void CSerialPort::close() {}
bool CSerialPort::isOpen() const { return false; }
int CSerialPort::readData(void *, int) { return -1; }
int CSerialPort::writeData(const void *, int) { return -1; }
int CSerialPort::getLastError() const { return 0; }
const char *CSerialPort::getLastErrorMsg() const { return ""; }
int CSerialPort::connectReadEvent(CSerialPortListener *) { return 0; }
