object Form1: TForm1
  Left = 298
  Top = 151
  BorderStyle = bsDialog
  Caption = 'Horvanti GURIVO COM1'
  ClientHeight = 480
  ClientWidth = 300
  Color = clBtnFace
  Font.Charset = SHIFTJIS_CHARSET
  Font.Color = clWindowText
  Font.Height = -12
  Font.Name = 'ＭＳ Ｐゴシック'
  Font.Style = []
  OldCreateOrder = False
  Position = poScreenCenter
  OnCreate = FormCreate
  OnKeyDown = FormKeyDown
  PixelsPerInch = 96
  TextHeight = 12
  object PaintBox1: TPaintBox
    Left = 0
    Top = 0
    Width = 300
    Height = 480
    Align = alClient
    OnClick = PaintBox1Click
    OnMouseMove = PaintBox1MouseMove
  end
  object rs232c1: Trs232c
    charbit = 8
    stopbit = '1'
    bps = 9600
    portname = 'COM1'
    rxbuffsize = 1024
    txbuffsize = 1024
    readinterval = 0
    txtimeout = 30000
    rxtimeout = 30000
    paritymode = '無し'
    flowflag = 1
    packetsize = 0
    flow = [dfBinary]
    XonLim = 0
    XoffLim = 0
    XonChar = #19
    XoffChar = #17
    ErrorChar = #0
    EofChar = #0
    EvtChar = #0
  end
end
