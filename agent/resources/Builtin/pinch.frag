#version 120
#extension GL_ARB_texture_rectangle : enable
// Pinch: inside a circle about the centre the picture is drawn together towards the centre, tightest at the middle.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // 0 to 1 from the left
uniform float centreY;  // 0 to 1 from the bottom
uniform float radius;   // of the circle, in picture heights
uniform float amount;   // 0 to 0.8

void main() {
    vec2 at = gl_TexCoord[0].st;
    // A picture uploaded top row first counts its rows downwards.
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    vec2 centre = vec2(centreX, up > 0.0 ? centreY : 1.0 - centreY) * inputImageSize;
    vec2 d = at - centre;
    // Distance t (0 to 1 across the circle) is read at t^(1 - amount (1 - t)):
    // a power curve at the middle that straightens out towards the rim.
    float t = clamp(length(d) / (radius * inputImageSize.y), 1e-4, 1.0);
    gl_FragColor = texture2DRect(inputImage, centre + d * pow(t, -amount * (1.0 - t)));
}
