object Form1: TForm1
  Caption = 'it''s'#13#10'x' +
    'y'
  Font.Style = [fsBold, fsItalic]
  Color = 15790320
  object PaintBox1: TPaintBox
    Align = alClient
    OnClick = PaintBox1Click
  end
end
