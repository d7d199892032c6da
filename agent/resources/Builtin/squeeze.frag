#version 120
#extension GL_ARB_texture_rectangle : enable
// Squeeze: the picture is pressed in from both sides towards a vertical line, narrowest along the line.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // the line, 0 to 1 from the left
uniform float amount;   // 0 to 2: along the line the picture is 1 / (1 + amount) as wide

void main() {
    vec2 at = gl_TexCoord[0].st;
    float line = centreX * inputImageSize.x;
    float dx = at.x - line;
    // k runs from 1 at the line to 0 at the picture's edge on either side, which stays put.
    float side = max(dx < 0.0 ? line : inputImageSize.x - line, 1.0);
    float k = 1.0 - abs(dx) / side;
    gl_FragColor = texture2DRect(inputImage, vec2(line + dx * (1.0 + amount * k * k), at.y));
}
